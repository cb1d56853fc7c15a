SELECT o.id, c.name
FROM orders o JOIN customers c ON c.id = o.customer_id
WHERE o.region = 7 AND o.channel = 7 AND o.id <= 300000;
